#ifndef STERFIT_ROOTINPUT_H
#define STERFIT_ROOTINPUT_H

// Reading inputs safely: every input file and object is checked before use,
// and a bad one ends the process with one line on standard error that names
// it, instead of a crash or a silently wrong number.

#include <memory>
#include <string>

#include "SterfitErrors.h"
#include "TFile.h"
#include "TString.h"

namespace sterfit {

// Fatal and Warn (SterfitErrors.h) write to the real standard error also
// while a QuietRoot guard holds it back.  Under Sterfit::Set_errors_throw the
// guards on the stack release their hold as the thrown sterfit::Error
// unwinds.  Every error line of the library goes through Fatal, on whatever
// thread finds the error.

// True when `path` names a regular file (symbolic links followed): not a
// directory, FIFO, device or socket, which could block or never end.
bool IsRegularFile(const char* path);

// Opens `path` read-only.  Returns null when the file does not exist, is not
// a regular file, or ROOT cannot open it or finds it a zombie.  ROOT's own
// messages are held back so that the caller's error line stays the only one.
std::unique_ptr<TFile> OpenRootFile(const TString& path);

// Like OpenRootFile, but a file that cannot be opened is fatal:
// "ERROR: cannot open ROOT file <path>".
std::unique_ptr<TFile> OpenRootFileOrDie(const TString& path);

// Reads the object `name` from `file` as a T (checked by ROOT's class
// information, not by a blind cast).  Returns null when it is missing, of
// another class, or unreadable.
template <class T>
std::unique_ptr<T> ReadObject(TFile& file, const TString& name);

// Like ReadObject, but a missing object or one of another class is fatal:
// "ERROR: no <class> "<name>" in <path>".
template <class T>
std::unique_ptr<T> ReadObjectOrDie(TFile& file, const TString& name);

}  // namespace sterfit

#include "RootInput.icc"

#endif
