#!/usr/bin/env python3
"""A short Sterfit fit from Python through PyROOT.

Loads the built library and its header, reads an input folder (one written by
sterfit_make_inputs, or your own in the same layout), prints the chi-square of
the no-oscillation hypothesis against the measurement and fits an Asimov
spectrum of a 3+1 point back.  Exits with status 1 when that fit does not
recover the point within its errors.  It prints only its own summary; with
--verbose also the library's progress lines (loading, the summary line of the
fit) and Minuit2's messages.

    tools/python apps/example_fit.py --inputs build/demo-inputs

tools/python starts the ROOT wheel's python with STERFIT_LIBRARY and
STERFIT_INCLUDE set, which are the defaults of --library and --include here.
"""

import argparse
import array
import os
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# The point whose Asimov spectrum is fitted: dm2_41 [eV^2], sin2_2theta_14
# (the library's effective sin^2 theta_14), sin2_theta_24.
INJECTED = (1.5, 0.10, 0.02)
START = (1.2, 0.07, 0.03)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inputs", required=True, help="input folder (the fit runs with it as working directory)")
    default_library = os.environ.get("STERFIT_LIBRARY", os.path.join(REPO, "build", "libSterfit.so"))
    parser.add_argument("--library", default=default_library,
                        help="the built library (default: $STERFIT_LIBRARY, else build/libSterfit.so)")
    parser.add_argument("--include", default=os.environ.get("STERFIT_INCLUDE", os.path.join(REPO, "inc")),
                        help="folder of Sterfit.h (default: $STERFIT_INCLUDE, else inc/)")
    parser.add_argument("--verbose", action="store_true",
                        help="also the library's progress lines and Minuit2's messages (default: off)")
    return parser.parse_args()


def load_sterfit(library, include):
    warnings.filterwarnings("ignore", category=UserWarning, module="ROOT")
    import ROOT

    ROOT.gROOT.SetBatch(True)
    ROOT.gInterpreter.AddIncludePath(include)
    if ROOT.gSystem.Load(library) < 0:
        sys.exit("ERROR: cannot load the library " + library)
    if not ROOT.gInterpreter.Declare('#include "Sterfit.h"'):
        sys.exit("ERROR: cannot declare Sterfit.h from " + include)
    return ROOT


def fcn(fit, point):
    """The chi-square at `point`, any sequence (dm2_41, sin2_2theta_14,
    sin2_theta_24) such as a list: FCN reads a C array of three doubles."""
    parameters = array.array("d", point)
    if len(parameters) != 3:
        raise ValueError("FCN takes three parameters (dm2_41, sin2_2theta_14, sin2_theta_24), not %d" % len(parameters))
    return fit.FCN(parameters)


def section(title):
    print("\n==================== %s ====================" % title, flush=True)


def main():
    args = parse_arguments()
    ROOT = load_sterfit(os.path.abspath(args.library), os.path.abspath(args.include))

    # The library reads the event samples relative to the working directory.
    os.chdir(args.inputs)
    fit = ROOT.Sterfit()
    fit.Set_quiet(not args.verbose)
    fit.Set_minimizer_quiet(not args.verbose)
    fit.Set_default_cv_cov("./cv/central_value.root", "./cv/dirt_cov.root", "./cv/mc_stat.txt",
                           "./cov_flux_xs/", "./cov_detector/")
    fit.Set_oscillation_base()
    # The inputs are never edited here, so evaluations may serve what is prepared from them.
    fit.Freeze_inputs()

    fit.Set_meas2fitdata()
    chi2_null = fcn(fit, [0.0, 0.0, 0.0])

    fcn(fit, INJECTED)
    fit.Set_asimov2fitdata()
    fit.Minimization_OscPars_FullCov(START[0], START[1], START[2], 0.0, "")

    results = [
        ("dm2_41", INJECTED[0], fit.minimization_dm2_41_val, fit.minimization_dm2_41_err),
        ("sin2_2theta_14", INJECTED[1], fit.minimization_sin2_2theta_14_val, fit.minimization_sin2_2theta_14_err),
        ("sin2_theta_24", INJECTED[2], fit.minimization_sin2_theta_24_val, fit.minimization_sin2_theta_24_err),
    ]
    recovered = fit.minimization_status == 0 and all(abs(value - true) <= error for _, true, value, error in results)

    section("Sterfit from Python: summary")
    bins = fit.matrix_fitdata_newworld.GetNcols()
    print("  chi2 of no oscillation against the measurement  %.2f for %d bins" % (chi2_null, bins))
    print("  Asimov fit, status %d, chi2 %.2e" % (fit.minimization_status, fit.minimization_chi2))
    for name, true, value, error in results:
        print("    %-15s injected %7.4f  fitted %7.4f +/- %.4f" % (name, true, value, error))
    print("  the fit %s the injected point within its errors" % ("recovers" if recovered else "DOES NOT recover"))
    return 0 if recovered else 1


if __name__ == "__main__":
    sys.exit(main())
