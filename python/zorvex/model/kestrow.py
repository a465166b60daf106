"""Trains and evaluates the suction patch classifier.

Run from the folder that holds configs/belmarch/suction_net.cfg, once the
training patches exist (the configuration reads them from data/patches):

    build/bin/make_patch_dataset --out data/patches --scenes 300
    PYTHONPATH=build/python /usr/bin/python3 -m zorvex.model.kestrow

It builds the patch classifier from that configuration and calls its
trainval(), which trains on the configured patch dataset, evaluates on its
held-out split and writes the weights. Importing the module does nothing else.
"""
from zorvex.platform.daskel import BasCifarClassfier
from zorvex.platform import vision  # noqa: F401  (the network runtime's utilities)

if __name__ == "__main__":
    cfg_path = "configs/belmarch/suction_net.cfg"
    evaluator = BasCifarClassfier(cfg_path=cfg_path)
    evaluator.trainval()
