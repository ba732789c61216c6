# A memory-limited cgroup of the calling script's own, on cgroup v2 or v1; sourced, never run.
# Needs root.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/waits.sh"

memory_cgroup=""          # the cgroup's folder, once made
memory_cgroup_version=""  # 2 or 1
# A v2 parent whose subtree_control had no memory controller until this script added it.
memory_cgroup_enabled_in=""

# memory_cgroup_make LIMIT_MIB: makes the cgroup, named after the calling script's process, with
# LIMIT_MIB as its memory limit and swap turned off; returns 1, leaving nothing, when none can be
# made (no memory controller, or no permission). On v2 it is a child of the caller's own cgroup's
# parent (v2 puts processes only in leaves), else of the root; on v1 of the caller's memory cgroup,
# else of the root. The caller removes it with memory_cgroup_remove.
memory_cgroup_make() {
  local limit_bytes=$(($1 * 1024 * 1024)) mount_point own parent
  mount_point=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
  if [ -n "$mount_point" ] && grep -qw memory "$mount_point/cgroup.controllers" 2>/dev/null; then
    own=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
    for parent in "$mount_point$(dirname "$own")" "$mount_point"; do
      [ -d "$parent" ] || continue
      if ! grep -qw memory "$parent/cgroup.subtree_control" 2>/dev/null; then
        echo +memory >"$parent/cgroup.subtree_control" 2>/dev/null || continue
        memory_cgroup_enabled_in=$parent
      fi
      memory_cgroup_make_child "$parent" "$limit_bytes" memory.max memory.swap.max 2 && return 0
      memory_cgroup_undo_controller
    done
  fi
  mount_point=$(awk '$9 == "cgroup" && $NF ~ /(^|,)memory(,|$)/ { print $5; exit }' /proc/self/mountinfo)
  if [ -n "$mount_point" ]; then
    own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
    for parent in "$mount_point$own" "$mount_point"; do
      [ -d "$parent" ] || continue
      memory_cgroup_make_child "$parent" "$limit_bytes" memory.limit_in_bytes memory.swappiness 1 && return 0
    done
  fi
  return 1
}

# memory_cgroup_make_child PARENT LIMIT_BYTES LIMIT_FILE NO_SWAP_FILE VERSION: makes the cgroup
# below PARENT with the limit written to LIMIT_FILE and swap turned off through NO_SWAP_FILE;
# returns 1, leaving nothing, when the limit cannot be set.
memory_cgroup_make_child() {
  local child
  child=$1/ebbwatch_$(basename "$0" .sh)_$$
  mkdir "$child" 2>/dev/null || return 1
  if ! echo "$2" >"$child/$3" 2>/dev/null; then
    rmdir "$child"
    return 1
  fi
  echo 0 >"$child/$4" 2>/dev/null || true
  memory_cgroup=$child memory_cgroup_version=$5
}

# memory_cgroup_undo_controller: takes the memory controller back out of the parent's
# subtree_control, if it was this script that put it there.
memory_cgroup_undo_controller() {
  [ -n "$memory_cgroup_enabled_in" ] || return 0
  if echo -memory >"$memory_cgroup_enabled_in/cgroup.subtree_control" 2>/dev/null; then
    memory_cgroup_enabled_in=""
  else
    echo "could not take the memory controller out of $memory_cgroup_enabled_in/cgroup.subtree_control again" >&2
  fi
}

# memory_cgroup_enter: moves the calling (sub)shell into the cgroup; a program it then execs runs
# there from its first instruction.
memory_cgroup_enter() { echo "$BASHPID" >"$memory_cgroup/cgroup.procs"; }

memory_cgroup_usage_bytes() {
  if [ "$memory_cgroup_version" = 2 ]; then cat "$memory_cgroup/memory.current"
  else cat "$memory_cgroup/memory.usage_in_bytes"; fi
}

# memory_cgroup_peak_bytes: the most the cgroup held; 0 where the kernel does not say (v2 before 5.19).
memory_cgroup_peak_bytes() {
  if [ "$memory_cgroup_version" = 2 ]; then cat "$memory_cgroup/memory.peak" 2>/dev/null || echo 0
  else cat "$memory_cgroup/memory.max_usage_in_bytes"; fi
}

# memory_cgroup_empty: no process is left in the cgroup.
memory_cgroup_empty() { [ -z "$(cat "$memory_cgroup/cgroup.procs" 2>/dev/null)" ]; }

# memory_cgroup_remove: removes the cgroup once the processes in it have ended, then gives the
# parent's memory controller back; says so on standard error when the cgroup cannot be removed.
memory_cgroup_remove() {
  if [ -n "$memory_cgroup" ]; then
    # An ended program takes a moment to leave the cgroup.
    wait_for 10 memory_cgroup_empty || true
    if rmdir "$memory_cgroup" 2>/dev/null; then
      memory_cgroup=""
    else
      echo "could not remove $memory_cgroup" >&2
    fi
  fi
  # Only once the cgroup has gone can the parent give up the controller again.
  [ -n "$memory_cgroup" ] || memory_cgroup_undo_controller
}
