#!/usr/bin/zsh -f
# Prints what zsh offers at the end of each line of a query file, as a user pressing Tab there
# gets it: "### LINE", then one word per line, whole (with the prefix that stays in front of the
# part completed). An interactive zsh runs on a pseudo-terminal with compinit and the completion
# functions of FPATH_DIR first in its fpath; what its completion adds is written to a file.
#   zsh -f complete_zsh.zsh FPATH_DIR QUERY_FILE
zmodload zsh/zpty zsh/zselect || exit 1
fpath_dir=$1
queries=$2
capture=$(mktemp) || exit 1
trap 'zpty -d shell 2>/dev/null; rm -f $capture' EXIT
export CAPTURE_FILE=$capture CAPTURE_FPATH=$fpath_dir

# wait_for COUNT: until the capture file holds COUNT end marks; the pseudo-terminal is drained
# meanwhile, so that the shell never blocks writing to it.
wait_for() {
  local deadline=$(( SECONDS + 30 )) chunk
  local -a ends
  while ends=( ${(M)${(f)"$(<$capture)"}:#\#end} ); (( $#ends < $1 )); do
    (( SECONDS < deadline )) || { print -u2 "zsh did not finish completing (line $1)"; exit 1; }
    while zpty -r -t shell chunk; do :; done
    zselect -t 2
  done
}

zpty shell zsh -f -i || exit 1
zpty -w shell "source ${(q)${0:A:h}}/zsh_capture.zsh; print -r -- '#end' >> \$CAPTURE_FILE"
wait_for 1
integer done=1
for line in "${(@f)$(<$queries)}"; do
  print -r -- "### $line" >> $capture
  zpty -w -n shell "$line"$'\t'
  wait_for $(( ++done ))
  zpty -w -n shell $'\C-u'
done
grep -v '^#end$' $capture
