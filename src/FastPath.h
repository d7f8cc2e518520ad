#ifndef STERFIT_FASTPATH_H
#define STERFIT_FASTPATH_H

// Parameter-independent data of the evaluation path, owned by Sterfit.
struct SterfitFastPath {};

#endif
