// Frozen inputs and the reuse of sums at a repeated dm2 (FrozenEvaluation.h).

#include "FastPath.h"
#include "Sterfit.h"

// A new freeze prepares everything anew: whatever an earlier freeze
// prepared, and whatever was edited since, never serves this one.
void Sterfit::Freeze_inputs() {
  fast_path->frozen = true;
  ++fast_path->freeze_generation;
  std::vector<sterfit::PreparedCall>().swap(fast_path->calls);
}

// Ends a freeze and gives the prepared blocks and the kept sums back.
void Sterfit::Thaw_inputs() {
  fast_path->frozen = false;
  std::vector<sterfit::PreparedCall>().swap(fast_path->calls);
}

bool Sterfit::Inputs_frozen() const { return fast_path->frozen; }

void Sterfit::Set_dm2_reuse(bool on) {
  fast_path->dm2_reuse = on;
  if (on) return;
  for (sterfit::PreparedCall& call : fast_path->calls) {
    call.reused = {};
    call.num_reused = 0;
    call.next_reused = 0;
  }
}
