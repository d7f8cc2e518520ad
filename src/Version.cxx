/*
 * Returns the version and build strings that the included headers define as macros.
 */
#include "SterfitVersion.h"

#include "SterfitBuildInfo.h"

namespace sterfit {

const char* LibraryVersion() { return STERFIT_VERSION; }

const char* LibraryBuild() { return STERFIT_BUILD; }

}  // namespace sterfit
