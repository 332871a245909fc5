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
