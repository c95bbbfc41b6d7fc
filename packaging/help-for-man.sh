#!/bin/sh
# Runs PROGRAM --help for help2man: the program's own text, with what help2man
# would read other than a reader does put its way: a second usage line marked
# "or:" (so both go to SYNOPSIS), the exit status paragraph made a section of
# its own (not the tail of the options), and "this text", which in a manual
# page is not that text, called the help.
# Usage: help-for-man.sh PROGRAM --help
program=$1
shift
"$program" "$@" | sed -E \
    -e 's/^ +(quillmar-[a-z]+ )/   or: \1/' \
    -e 's/^Exit status: /*Exit status*\n/' \
    -e 's/([Tt])his text/\1his help/'
