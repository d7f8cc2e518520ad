#!/bin/bash
# One shard of a sterfit_scan grid per task of a Slurm job array.
#
#   sbatch --array=0-19 tools/cluster/sterfit_scan_array.sbatch scan.toml [sterfit_scan options]
#   sterfit_scan merge OUTPUT_FOLDER        # when every task has finished
#
# Task I of N computes shard I/N (items I, I+N, I+2N, ...) into the config's
# OUTPUT_FOLDER/store-shard-I-of-N; N is the number of array tasks.  A task
# that is requeued or submitted again resumes its own store and computes only
# what is missing.  STERFIT_SCAN names the program when it is not on the path.
#SBATCH --job-name=sterfit_scan
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=sterfit_scan_%A_%a.log
set -euo pipefail

if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
  echo "ERROR: sterfit_scan_array.sbatch: submit it as a job array: sbatch --array=0-(N-1) $0 CONFIG" >&2
  exit 1
fi
if [ $# -lt 1 ]; then
  echo "ERROR: sterfit_scan_array.sbatch: no config file (sbatch --array=0-(N-1) $0 CONFIG)" >&2
  exit 1
fi

# Shards are numbered from 0 whatever the first index of the array.
shard=$((SLURM_ARRAY_TASK_ID - ${SLURM_ARRAY_TASK_MIN:-0}))
exec "${STERFIT_SCAN:-sterfit_scan}" "$@" --shard "${shard}/${SLURM_ARRAY_TASK_COUNT}" \
  --threads "${SLURM_CPUS_PER_TASK:-1}" --quiet
