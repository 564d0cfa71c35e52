#!/bin/bash
# Prints what bash offers at the end of each line of a query file, as a user pressing Tab there
# gets it: "### LINE", then one word per line, whole (with what readline keeps in front of the
# part it completes). The completion is found as bash-completion finds it, by the command's name,
# in $BASH_COMPLETION_USER_DIR/completions first.
#   bash complete_bash.sh QUERY_FILE
source /usr/share/bash-completion/bash_completion || exit 1

while IFS= read -r line; do
  printf '### %s\n' "$line"
  read -r command _ <<< "$line"
  complete -p "$command" > /dev/null 2>&1 || __load_completion "$command"
  if ! spec=$(complete -p "$command" 2> /dev/null); then
    echo "!! no completion for $command"
    continue
  fi
  function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<< "$spec")

  # The words as bash splits them: at blanks, and before and after the other word-break
  # characters, which make words of their own.
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=()
  word=""
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $c == [[:space:]] ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      word=""
    elif [[ $COMP_WORDBREAKS == *"$c"* ]]; then
      [[ -n $word && $word != *["$COMP_WORDBREAKS"] ]] && { COMP_WORDS+=("$word"); word=""; }
      word+=$c
    else
      [[ -n $word && $word == *["$COMP_WORDBREAKS"] ]] && { COMP_WORDS+=("$word"); word=""; }
      word+=$c
    fi
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"

  # Readline replaces the text after the last word-break character.
  whole=${line##*[[:space:]]}
  replaced=${line##*["$COMP_WORDBREAKS"]}
  for reply in "${COMPREPLY[@]}"; do
    printf '%s%s\n' "${whole%"$replaced"}" "$reply"
  done
done < "$1"
