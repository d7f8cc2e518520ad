#ifndef STERFIT_VERSION_H
#define STERFIT_VERSION_H

// Version and build of the library, as recorded in the provenance of results.

namespace sterfit {

// The release, e.g. "1.1.0".
const char* LibraryVersion();

// What the library was built from and with: source revision, build type and
// compiler, e.g. "a00f785 RelWithDebInfo GNU 12.2.0".
const char* LibraryBuild();

}  // namespace sterfit

#endif
