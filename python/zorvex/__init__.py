"""zorvex: grip and suction pose detection on one RGB-D frame.

The detectors live in compiled extension modules under the subpackages
``zorvex.utils`` (pose types), ``zorvex.processing`` (detectors),
``zorvex.dataset`` and ``zorvex.model`` (patch classifier data and training)
and ``zorvex.platform`` (the frame library, processing utilities, worker pool
and instance detector the detectors build on).
"""
