#ifndef STERFIT_OSCILLATIONMODES_H
#define STERFIT_OSCILLATIONMODES_H

// The oscillation modes by which an event's weight is reweighted, numbered as
// the probability takes them.

#include "TString.h"

namespace sterfit {

enum OscillationMode {
  nue2nue = 1,    // electron neutrino stays an electron neutrino
  numu2numu = 2,  // muon neutrino stays a muon neutrino
  numu2nue = 3,   // appearance of electron neutrinos from muon neutrinos
  nue2numu = 4,   // electron neutrino turns into a muon neutrino
  nueNC = 5,      // electron neutrino stays active (neutral current)
  numuNC = 6,     // muon neutrino stays active (neutral current)
};

struct OscillationModeName {
  const char* name;
  OscillationMode mode;
};

// Names in the order in which they are matched; exact, case included.
inline constexpr OscillationModeName kOscillationModeNames[] = {
    {"nue2nue", nue2nue}, {"numu2numu", numu2numu}, {"numu2nue", numu2nue},
    {"nue2numu", nue2numu}, {"nueNC", nueNC},       {"numuNC", numuNC},
};

// The mode number of `name`, or -1 when it names no mode.
inline int OscillationModeFromName(const TString& name) {
  for (const OscillationModeName& entry : kOscillationModeNames) {
    if (name == entry.name) return entry.mode;
  }
  return -1;
}

}  // namespace sterfit

#endif
