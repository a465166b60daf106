"""The detector library layer: the instance detector ``MaskRCNNDetector`` and
the patch classifier ``BasCifarClassfier``.

The classifier runs on libtorch, which is slow to load, so it is imported only
when first asked for; importing this module for the instance detector alone
stays cheap."""
from ._daskel_instance import *  # noqa: F401,F403  (MaskRCNNDetector and its helpers)

_CLASSIFIER_NAMES = ("BasCifarClassfier",)


def __getattr__(name):
    if name in _CLASSIFIER_NAMES:
        from . import _daskel_classifier
        value = getattr(_daskel_classifier, name)
        globals()[name] = value
        return value
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
