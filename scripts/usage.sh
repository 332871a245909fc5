# The command-line convention of the project's programs, for its scripts: --help prints the usage
# on standard output (status 0); a usage error prints one line naming the option or argument,
# then the usage, on standard error (status 64). Both come before any work. A script sets `usage`
# (its first line "usage: scripts/NAME.sh ...") and sources this file.

script=${usage%%$'\n'*}
script=${script#usage: }
script=${script%% *}

# Prints the usage and ends the script.
print_usage() {
  printf '%s\n' "$usage"
  exit 0
}

# Refuses the command line: `refuse "unknown option --bogus"`.
refuse() {
  printf '%s: %s\n%s\n' "$script" "$1" "$usage" >&2
  exit 64
}

# Whether WORD is one of the WORDs after it: `listed -R "${options[@]}"`.
listed() {
  local word=$1 each
  shift
  for each in "$@"; do
    [ "$each" = "$word" ] && return 0
  done
  return 1
}

# Called by every script once its arguments are checked, before it installs, builds or runs
# anything. With TAMREL_SCRIPT_CHECK set, as the programs' table test sets it for the scripts it
# starts, the script says that it took its arguments and stops here, so that no row of that
# table can start the work. It stops with status 78 (sysexits' EX_CONFIG), never 0: a run that
# inherited the variable by mistake fails where it would otherwise pass having tested nothing.
arguments_checked() {
  if [ -n "${TAMREL_SCRIPT_CHECK:-}" ]; then
    printf '%s: arguments accepted; stopped before any work (TAMREL_SCRIPT_CHECK is set)\n' \
      "$script" >&2
    exit 78
  fi
}

# The system's cause when PATH cannot be looked at ("No such file or directory", "Not a
# directory", "Too many levels of symbolic links", ...); nothing when it can.
path_problem() {
  local said
  said=$(LC_ALL=C stat -L -c %F -- "$1" 2>&1 >/dev/null) && return 0
  printf '%s' "${said##*: }"
}

# Whether FOLDER, which is there, takes new entries: one is made and removed at once, so the
# cause of a refusal is the system's ("Permission denied", "Read-only file system"). Prints the
# cause when it does not.
folder_refuses_entries() {
  local made
  if made=$(LC_ALL=C mktemp -d -- "$1/.tamrel-check.XXXXXX" 2>&1); then
    rmdir -- "$made"
    return 1
  fi
  printf '%s' "${made##*: }"
}

# Refuses OPTION's PATH unless it is a folder that can be written into or made with its missing
# parents, as the program that writes there would find it: "OPTION PATH: cause".
check_folder() {
  local option=$1 path=$2 probe=$2 cause
  [ -n "$path" ] || refuse "$option needs a folder, not \"\""
  cause=$(path_problem "$path")
  if [ -z "$cause" ]; then
    [ -d "$path" ] || refuse "$option $path: is not a folder"
    cause=$(folder_refuses_entries "$path") && refuse "$option $path: cannot be written: $cause"
    return 0
  fi
  # Missing: the nearest folder on its way that is there must take the new ones.
  while [ -n "$cause" ]; do
    [ "$cause" = "No such file or directory" ] || refuse "$option $path: cannot be made: $cause"
    # A link to nothing is in the way of the folder of its name.
    [ -L "$probe" ] && refuse "$option $path: cannot be made: File exists"
    probe=$(dirname -- "$probe")
    cause=$(path_problem "$probe")
  done
  [ -d "$probe" ] || refuse "$option $path: cannot be made: Not a directory"
  cause=$(folder_refuses_entries "$probe") && refuse "$option $path: cannot be made: $cause"
  return 0
}

# Refuses OPTION's FILE (not empty: the caller refuses that) unless it can be written: a file
# there must take new contents, a new one needs a folder that is there and takes it ("OPTION
# FILE: cause").
check_file_to_write() {
  local option=$1 file=$2 shown=${3:-$2} folder cause
  [ -d "$file" ] && refuse "$option $shown: is a folder, not a file"
  if [ -e "$file" ]; then
    cause=$( (LC_ALL=C; : >>"$file") 2>&1) || refuse "$option $shown: cannot be written: ${cause##*: }"
    return 0
  fi
  folder=$(dirname -- "$file")
  cause=$(path_problem "$folder")
  [ -z "$cause" ] || refuse "$option $shown: cannot be written: $cause"
  [ -d "$folder" ] || refuse "$option $shown: cannot be written: Not a directory"
  cause=$(folder_refuses_entries "$folder") && refuse "$option $shown: cannot be written: $cause"
  return 0
}
