// Writes a generated input set for the fit into a folder:
//
//   sterfit_make_inputs --out DIR [--seed N] [--scale default|large|FACTOR]
//                       [--truth DM2,S14,S24] [--statistics-only] [--reuse]
//   sterfit_make_inputs --version

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "InputGenerator.h"
#include "SterfitVersion.h"

namespace {

// Adjacent literals join into one string without a line break, so UsageError can append it to its
// message and still print a single line; --help prints the same text above kOptions.
const char* const kUsage =
    "usage: sterfit_make_inputs --out DIR [--seed N] [--scale default|large|FACTOR] [--truth DM2,S14,S24] "
    "[--statistics-only] [--reuse]";

const char* const kOptions =
    "  --out DIR            folder to write, created when missing (required)\n"
    "  --seed N             seed of the generated set; the same seed writes the same set (default 1)\n"
    "  --scale S            simulated events: default (about 0.4 million), large (about 4 million) or a\n"
    "                       factor on the default (default: default)\n"
    "  --truth DM2,S14,S24  the point around which the measurement is drawn: dm2_41 [eV^2],\n"
    "                       sin2_2theta_14, sin2_theta_24 (default 0,0,0: no oscillation)\n"
    "  --statistics-only    the measurement is a Poisson draw of the prediction at the true point alone, without\n"
    "                       the shift from the systematic covariance (default: with it, as the library's toys)\n"
    "  --reuse              keep the set in DIR when this generator version wrote it with the same options\n"
    "                       (its generator-stamp.txt); write it otherwise (default: always write)\n"
    "  --version            print the version and build of the library and the generator version, and exit\n";

// A usage error: one line on standard error, exit status 1.
[[noreturn]] void UsageError(const std::string& problem) {
  std::fprintf(stderr, "ERROR: %s; %s\n", problem.c_str(), kUsage);
  std::exit(1);
}

// Reads the text as base-10 digits and leaves through UsageError unless the whole of it is one
// number in range. "12x" fails because parsing stops at the x, short of the end of the text.
unsigned int ParseSeed(const std::string& text) {
  char* end = nullptr;
  // strtoull reports overflow through errno and doesn't clear it on success, so a value left by an
  // earlier call would make a good seed look bad.
  errno = 0;
  // Parsed in a type wider than the result, so 4294967295 is still seen as too large instead of
  // wrapping. The leading minus needs its own test below because strtoull accepts a sign and
  // returns the negated value as a large unsigned number.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // The largest seed is reserved: the generator's own seed is seed + 1.
  if (text.empty() || text[0] == '-' || errno != 0 || end != text.c_str() + text.size() || value > 4294967294ULL) {
    UsageError("--seed takes a whole number from 0 to 4294967294, not \"" + text + "\"");
  }
  return static_cast<unsigned int>(value);
}

// Walks the text once, reading a number and then checking the character right after it.
// "0.5,0.1,0.2" gives dm2_41 0.5, sin2_2theta_14 0.1 and sin2_theta_24 0.2.
sterfit::OscillationPoint ParseTruth(const std::string& text) {
  sterfit::OscillationPoint point;
  // The order here is the order of the numbers on the command line; the loop stores the i-th
  // number through the i-th pointer.
  double* const fields[] = {&point.dm2_41, &point.sin2_2theta_14, &point.sin2_theta_24};
  const char* cursor = text.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    *fields[i] = std::strtod(cursor, &end);
    // A comma must follow the first two numbers and the end of the text the third, so both "1,2"
    // and "1,2,3,4" are refused.
    const char expected = i < 2 ? ',' : '\0';
    // An empty field leaves end at cursor. The finite test is needed because strtod also accepts
    // "nan" and "inf", and a NaN would pass the comparison with 0.
    if (end == cursor || *end != expected || !std::isfinite(*fields[i]) || *fields[i] < 0) {
      UsageError("--truth takes three non-negative numbers DM2,S14,S24, not \"" + text + "\"");
    }
    // Steps over the comma. After the third number this points just past the terminator, but the
    // loop ends there and the pointer isn't read again.
    cursor = end + 1;
  }
  // Only the two mixing terms have an upper bound; dm2_41 may be any finite non-negative number.
  // The lower bound was already checked in the loop.
  if (point.sin2_2theta_14 > 1 || point.sin2_theta_24 > 1) UsageError("--truth: the mixing terms lie in [0, 1]");
  return point;
}

struct Arguments {
  sterfit::GeneratorOptions options;
  // Kept apart from the generator's options because it only decides whether main calls the
  // generator at all.
  bool reuse = false;
};

// Handles the arguments from left to right, so a repeated option overwrites its earlier value and
// the first problem met ends the program. --help and --version also act when reached: a bad option
// before them is reported instead.
Arguments ParseArguments(int argc, char** argv) {
  Arguments arguments;
  sterfit::GeneratorOptions& options = arguments.options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::printf("%s\n\n%s", kUsage, kOptions);
      std::exit(0);
    }
    if (option == "--version") {
      std::printf("sterfit_make_inputs %s (build %s), input generator version %d\n", sterfit::LibraryVersion(),
                  sterfit::LibraryBuild(), sterfit::kGeneratorVersion);
      std::exit(0);
    }
    if (option == "--reuse") {
      arguments.reuse = true;
      continue;
    }
    if (option == "--statistics-only") {
      options.systematic_shift = false;
      continue;
    }
    // Tested before looking for a value, so a misspelled last option is called unknown and not one
    // that lacks its value. It also leaves --truth as the only case for the final else below.
    if (option != "--out" && option != "--seed" && option != "--scale" && option != "--truth") {
      UsageError("unknown option " + option);
    }
    if (i + 1 >= argc) UsageError(option + " needs a value");
    // Moves i onto the value, so the loop's own increment goes on to the next option.
    const std::string value = argv[++i];
    if (option == "--out") {
      options.folder = value;
    } else if (option == "--seed") {
      options.seed = ParseSeed(value);
    } else if (option == "--scale") {
      if (!sterfit::ParseScale(value, options.scale)) {
        UsageError("--scale takes default, large or a positive number, not \"" + value + "\"");
      }
    } else {
      options.truth = ParseTruth(value);
    }
  }
  // Also catches --out given with an empty string.
  if (options.folder.empty()) UsageError("--out DIR is required");
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = ParseArguments(argc, argv);
  const sterfit::GeneratorOptions& options = arguments.options;
  // The stored set is only examined when --reuse was given; without it the set is generated again.
  // Keeping the set returns before the settings and the file paths are printed.
  if (arguments.reuse && sterfit::InputSetIsCurrent(options)) {
    std::printf("sterfit_make_inputs: %s holds the set that generator version %d writes with these options: kept\n",
                options.folder.c_str(), sterfit::kGeneratorVersion);
    return 0;
  }
  std::printf("\n ---> sterfit_make_inputs\n\n");
  std::printf("      ---> folder      %s\n", options.folder.c_str());
  std::printf("      ---> seed        %u\n", options.seed);
  std::printf("      ---> scale       %g\n", options.scale);
  std::printf("      ---> true point  dm2_41 %g eV^2, sin2_2theta_14 %g, sin2_theta_24 %g\n", options.truth.dm2_41,
              options.truth.sin2_2theta_14, options.truth.sin2_theta_24);
  std::printf("      ---> measurement %s\n", options.systematic_shift
                                                   ? "systematic shift and Poisson draw, as the library's toys"
                                                   : "Poisson draw alone (statistics only)");
  // Output to a file or pipe is buffered, so without the flush the settings could stay hidden
  // until the generation is over.
  std::fflush(stdout);

  // A steady clock isn't moved by adjustments of the system time, so the difference taken after
  // the call is a true duration.
  const auto start = std::chrono::steady_clock::now();
  const sterfit::GeneratorReport report = sterfit::GenerateInputs(options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The paths follow from the folder alone; they are printed under the argument names of
  // Set_default_cv_cov so that they can be copied into that call.
  const sterfit::InputPaths paths = sterfit::InputPathsOf(options.folder);
  std::printf("      ---> wrote %lld simulated events in %d trees, %d files, in %.1f s\n", report.events, report.trees,
              report.files, seconds);
  std::printf("\n      ---> Set_default_cv_cov arguments\n");
  std::printf("            ---> default_cv_file       %s\n", paths.cv_file.c_str());
  std::printf("            ---> default_dirtadd_file  %s\n", paths.dirtadd_file.c_str());
  std::printf("            ---> default_mcstat_file   %s\n", paths.mcstat_file.c_str());
  std::printf("            ---> default_fluxXs_dir    %s\n", paths.fluxXs_dir.c_str());
  std::printf("            ---> default_detector_dir  %s\n", paths.detector_dir.c_str());
  std::printf("      ---> event samples  %s/%s (run the fit with %s as working directory)\n\n", options.folder.c_str(),
              sterfit::kEventSampleDir, options.folder.c_str());
  return 0;
}
