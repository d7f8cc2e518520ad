"""Start of an interactive session of tools/python: loads the Sterfit library
named by STERFIT_LIBRARY and declares its header from STERFIT_INCLUDE, so that
ROOT.Sterfit is ready to use."""

import os
import warnings

warnings.filterwarnings("ignore", category=UserWarning, module="ROOT")
import ROOT  # noqa: E402

ROOT.gROOT.SetBatch(True)
ROOT.gInterpreter.AddIncludePath(os.environ["STERFIT_INCLUDE"])
if ROOT.gSystem.Load(os.environ["STERFIT_LIBRARY"]) < 0:
    print("cannot load the Sterfit library %s (build it with make build)" % os.environ["STERFIT_LIBRARY"])
elif ROOT.gInterpreter.Declare('#include "Sterfit.h"'):
    print("Sterfit loaded from %s: fit = ROOT.Sterfit()" % os.environ["STERFIT_LIBRARY"])
