#!/bin/bash
# One shard of a sterfit_scan grid per task of a Slurm job array.
#
#   sbatch --array=0-19 tools/cluster/sterfit_scan_array.sbatch scan.toml --shards 20 [sterfit_scan options]
#   sbatch --array=7 tools/cluster/sterfit_scan_array.sbatch scan.toml --shards 20   # task 7 again, alone
#   sterfit_scan merge OUTPUT_FOLDER        # when every task has finished
#
# Task I computes shard I of N (items I, I+N, I+2N, ...) into the config's
# OUTPUT_FOLDER/store-shard-I-of-N.  The shard count N is given by --shards,
# never taken from the array, so that a task that timed out or failed,
# submitted again alone or with others, resumes its own store and computes
# only what is missing.  STERFIT_SCAN names the program when it is not on the
# path.
#
# Resources: one sterfit_scan process holds about 350 MB; with
# --cpus-per-task=C the task forks C workers (one per CPU) that share the
# loaded inputs, hence memory per CPU.  A task of a realistic grid (900
# points with 500 toys each, in 20 shards) runs for 11-20 hours; the limit
# below leaves room for a slow node.  Give other values on the sbatch command
# line (--time, --mem-per-cpu, --cpus-per-task): they win over these.  A task
# stopped at its time limit keeps every finished item; submit it again.
# Progress lines go to the log (one at every tenth of the work).
#SBATCH --job-name=sterfit_scan
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem-per-cpu=800M
#SBATCH --time=1-00:00:00
#SBATCH --output=sterfit_scan_%A_%a.log
set -euo pipefail

fail() {
  echo "ERROR: sterfit_scan_array.sbatch: $1" >&2
  exit 1
}

task="${SLURM_ARRAY_TASK_ID:-}"
[ -n "${task}" ] || fail "submit it as a job array: sbatch --array=0-(N-1) $0 CONFIG --shards N"
# A decimal index only: the text is never evaluated.
[[ "${task}" =~ ^[0-9]+$ ]] || fail "SLURM_ARRAY_TASK_ID must be a decimal task index, not $(printf '%q' "${task}")"
[ $# -ge 1 ] || fail "no config file (sbatch --array=0-(N-1) $0 CONFIG --shards N)"
shards_given=false
for argument in "$@"; do
  [ "${argument}" = "--shards" ] && shards_given=true
done
${shards_given} || fail "give the shard count: $0 CONFIG --shards N (N tasks in all, whatever this array holds)"

exec "${STERFIT_SCAN:-sterfit_scan}" "$@" --threads "${SLURM_CPUS_PER_TASK:-1}"
