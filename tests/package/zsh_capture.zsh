# Sourced by the shell complete_zsh.zsh drives: completion from $CAPTURE_FPATH first, and every
# word the completion functions add appended to $CAPTURE_FILE, then "#end"; nothing is inserted
# or listed, so the line stays as typed.
bindkey -e
PS1= RPS1=
fpath=( $CAPTURE_FPATH $fpath )
autoload -Uz compinit && compinit -u -D
zmodload zsh/zutil
zstyle ':completion:*' insert-tab false

# Tab completes, then marks the end; zsh empties comppostfuncs after each completion, so the
# hook that keeps the line as typed is set again each time.
_capture_quiet() {
  compstate[insert]=
  compstate[list]=
}
_capture_complete() {
  comppostfuncs=( _capture_quiet )
  zle complete-word
  print -r -- '#end' >> $CAPTURE_FILE
}
zle -N _capture_complete
bindkey '^I' _capture_complete

compadd() {
  # Calls that only ask which words match (-O, -A, -D) add nothing: pass them through.
  if [[ " ${argv[1,(i)(-|--)]} " == *' '-[OAD]' '* ]]; then
    builtin compadd "$@"
    return
  fi
  local -a hits apre hpre
  zparseopts -E P:=apre p:=hpre
  local prefix=$IPREFIX${${apre[2]:-${apre[1]#-P}}}${${hpre[2]:-${hpre[1]#-p}}}
  builtin compadd -O hits "$@"
  local hit
  for hit in $hits; do
    print -r -- "$prefix$hit" >> $CAPTURE_FILE
  done
  builtin compadd "$@"
}
