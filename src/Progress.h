#ifndef STERFIT_PROGRESS_H
#define STERFIT_PROGRESS_H

// The library's progress lines on standard output, silenced for an object in
// quiet mode.  An operation of the object opens a ProgressScope; the lines it
// prints, also from helper functions that do not know the object, follow the
// object's switch.  The scope is per thread, so two objects in two threads
// each keep their own setting.

class Sterfit;

namespace sterfit {

class ProgressScope {
 public:
  explicit ProgressScope(const Sterfit& fit);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  bool saved_;
};

// printf to standard output unless the innermost scope of this thread
// belongs to a quiet object.
void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sterfit

#endif
