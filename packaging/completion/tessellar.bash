# bash completion for tessellar-updater, tessellar-mirror, tessellar-bird and tessellar-share.
# Installed once per program name, so that bash-completion loads it for any of them.
#
# Each program has a table: one line per option, the option and what its value is:
#   -                  no value
#   text               a value that cannot be guessed (nothing is offered)
#   file, dir          a file or a directory
#   bird               a bird file (*.bird) or a directory on the way to one
#   pub                a public key file (*.pub) or a directory on the way to one
#   serial             a serial number from the local store
#   serials            serial numbers from the local store, separated by commas, or all
#   build              a build held in the local store for the device given with -d
#   port               a serial port
#   port-or-usb        a serial port, or USB (an i.MX part in USB boot mode)
#   address:file       an address (not guessed), a colon and a file
#   words W1 W2 ...    one of these words
# A new option is a new line in its program's table (and in the zsh and fish completions).

_tessellar_updater_table='
-D         -
-B         -
-L         -
-G         -
-U         -
-N         -
-J         -
-C         -
-I         -
-OVERRIDE  -
-h         -
-H         -
--help     -
-d         serials
-r         serial
-b         build
-t         words USB TCPIP RECOVER
-f         bird
-s         port-or-usb
-o         words 2400 4800 9600 19200 38400 57600 115200 230400
-i         dir
-u         words https://update.morvane.com/cgi/u http://127.0.0.1:8080/cgi/u
-m         words 1 0 true false
-X         words 0x00000001 0x00000002 0x00000004 0x00000008 0x00000010 0x00000020 0x00000100 0x00000200 0x00000400 0x00001000 0x00002000 0x00004000 0x00010000 0x10000000
-k         file
-l         text
-e         -
-n         -
-Z         text
--json     -
--jobs     words 1 2 3 4 5 6 7 8 16 32 64
--trusted-key  pub
--allow-unsigned  -
--reinstall  -
--allow-older  -
--version  -
--model    words Alder Aspen Beech Birch Cedar Cherry Cypress Elder Elm Fir Hazel Hemlock Juniper Larch Linden Maple Oak
'

_tessellar_mirror_table='
--root                   dir
--bind                   words 127.0.0.1 ::1 0.0.0.0 ::
--http-port              words 8080 0
--https-port             words 8443
--cert                   file
--key                    file
--fingerprints           file
--features               file
--jwt-key                file
--jwt-issuer             text
--jwt-lifetime           words 3600
--fault-status           words 400 403 404 429 500 502 503
--fault-error            -
--fault-stall            text
--fault-close-mid-body   -
--fault-truncate-base64  -
--fault-corrupt-base64   -
--fault-trickle          text
--fault-huge-body        text
--fault-announce-length  -
--fault-control-bytes    -
--fault-build            text
--fault-garbage          -
--no-signatures          -
--fault-op               words hi qu builds bird fix ent_jwt
-h                       -
--help                   -
--version                -
'

# tessellar-bird's first word is a command; its options are those of "build".
_tessellar_bird_commands='build show comment help'
_tessellar_bird_table='
-o                file
--output          file
--build           text
--version         text
--serial          serial
--model           words Alder Aspen Beech Birch Cedar Cherry Cypress Elder Elm Fir Hazel Hemlock Juniper Larch Linden Maple Oak
--no-descriptor   -
--loader          address:file
--firmware        address:file
--block           address:file
--flags           words 0 1 2 3 4 5 6 7
--serial-offsets  text
--scramble        text
--start           text
--container-only  -
--keep-blocks     text
'

# tessellar-share also takes the serial number of the module to share as a word of its own.
# Completing it never asks the network: --list would send a discovery request.
_tessellar_share_table='
-d           serial
-t           words USB TCPIP
-s           port
--group      group
--interface  text
--no-auth    -
--port       text
--keys       dir
--list       -
--verbose    -
--status     -
--keygen     -
-h           -
--help       -
--version    -
'

# The store's base directory: the -i value on the command line, else ~/.morvane.
_tessellar_store_base() {
  local base="" i
  for ((i = 1; i < ${#_tessellar_words[@]}; i++)); do
    case ${_tessellar_words[i]} in
      -i) base=${_tessellar_words[i + 1]:-} ;;
      -i=*) base=${_tessellar_words[i]#-i=} ;;
    esac
  done
  [[ -n $base ]] || base=~/.morvane
  printf '%s\n' "${base/#\~/$HOME}"
}

# Serial numbers of the devices in the local store: <base>/updater/XXXXXXXX/.
_tessellar_store_serials() {
  local base dir name
  base=$(_tessellar_store_base)
  for dir in "$base"/updater/*/; do
    name=${dir%/}
    name=${name##*/}
    [[ $name =~ ^[0-9A-F]{8}$ ]] && printf '%s\n' "$name"
  done
}

# Builds stored for the device of -d (the first serial number when there are several).
_tessellar_store_builds() {
  local serial="" i base file name
  for ((i = 1; i < ${#_tessellar_words[@]}; i++)); do
    case ${_tessellar_words[i]} in
      -d) serial=${_tessellar_words[i + 1]:-} ;;
      -d=*) serial=${_tessellar_words[i]#-d=} ;;
    esac
  done
  serial=${serial%%,*}
  serial=${serial#0[xX]}
  [[ $serial =~ ^[0-9A-Fa-f]{1,8}$ ]] || return
  printf -v serial '%08X' "$((16#$serial))"
  base=$(_tessellar_store_base)
  for file in "$base/updater/$serial"/*.bird; do
    name=${file##*/}
    name=${name%.bird}
    [[ $name =~ ^[0-9]+$ ]] && printf '%s\n' "$name"
  done
}

_tessellar_serial_ports() {
  local port
  for port in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/*; do
    [[ -e $port ]] && printf '%s\n' "$port"
  done
}

# Adds to COMPREPLY the completions of the value VALUE of an option whose table entry is KIND.
_tessellar_value() {
  local value=$1 kind=$2
  shift 2
  local head=""
  case $kind in
    -) ;;
    text) ;;
    words) mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "$*" -- "$value") ;;
    file)
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$value")
      _tessellar_filenames=1
      ;;
    dir)
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$value")
      _tessellar_filenames=1
      ;;
    bird)
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -X '!*.bird' -- "$value"; compgen -d -- "$value")
      _tessellar_filenames=1
      ;;
    pub)
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -X '!*.pub' -- "$value"; compgen -d -- "$value")
      _tessellar_filenames=1
      ;;
    serial)
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "$(_tessellar_store_serials)" -- "$value")
      ;;
    serials)
      # Each serial number after the last comma; those before it stay as they are.
      [[ $value == *,* ]] && head=${value%,*},
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -P "$head" -W "$(_tessellar_store_serials)" -- "${value##*,}")
      [[ -z $head ]] && mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W all -- "$value")
      ;;
    build)
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "$(_tessellar_store_builds)" -- "$value")
      ;;
    group) mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -g -- "$value") ;;
    port | port-or-usb)
      local usb=""
      [[ $kind == port-or-usb ]] && usb=USB
      mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -W "$(_tessellar_serial_ports) $usb" -- "$value")
      # A port by another path (a link to a pseudo-terminal, say).
      if [[ $value == */* && $value != /dev/* ]]; then
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$value")
        _tessellar_filenames=1
      fi
      ;;
    address:file)
      if [[ $value == *:* ]]; then
        head=${value%%:*}:
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -P "$head" -f -- "${value#*:}")
      fi
      ;;
  esac
}

# _tessellar_complete TABLE [WORDS...]: completes the word at the cursor from an option table;
# WORDS are offered where the word does not start with "-" (commands, serial numbers).
_tessellar_complete() {
  local table=$1
  shift
  local words=$*
  local -a _tessellar_words
  local _tessellar_filenames=0
  # The words up to the cursor, split at blanks only: "-d=40F5849A" and "0x0:fw.bin" stay whole
  # whatever COMP_WORDBREAKS holds.
  local line=${COMP_LINE:0:COMP_POINT}
  local cur=${line##*[[:space:]]}
  read -ra _tessellar_words <<< "${line%"$cur"}"
  local prev=${_tessellar_words[${#_tessellar_words[@]} - 1]}
  COMPREPLY=()

  local option kind rest value="" head=""
  if [[ $cur == -*=* ]]; then
    prev=${cur%%=*}
    head=$prev=
    value=${cur#*=}
  else
    value=$cur
  fi
  while read -r option kind rest; do
    [[ -n $option && $option == "$prev" && $kind != - ]] || continue
    _tessellar_value "$value" "$kind" $rest
    # Readline replaces only the text after the last word-break character.
    if [[ -n $head ]]; then
      COMPREPLY=("${COMPREPLY[@]/#/$head}")
    fi
    local breaks=${COMP_WORDBREAKS//[^=:]/}
    if [[ -n $breaks && $cur == *["$breaks"]* ]]; then
      local cut=${cur%"${cur##*["$breaks"]}"}
      COMPREPLY=("${COMPREPLY[@]#"$cut"}")
    fi
    ((_tessellar_filenames)) && compopt -o filenames 2>/dev/null
    return 0
  done <<< "$table"

  local options
  options=$(while read -r option kind rest; do [[ -n $option ]] && printf '%s\n' "$option"; done <<< "$table")
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$words $options" -- "$cur")
  fi
}

_tessellar_updater() {
  _tessellar_complete "$_tessellar_updater_table"
}

_tessellar_mirror() {
  _tessellar_complete "$_tessellar_mirror_table"
}

_tessellar_bird() {
  local line=${COMP_LINE:0:COMP_POINT} command _tessellar_filenames=0
  local -a _tessellar_words
  read -ra _tessellar_words <<< "$line"
  [[ $line == *[[:space:]] ]] && _tessellar_words+=("")
  command=${_tessellar_words[1]:-}
  if ((${#_tessellar_words[@]} <= 2)); then
    mapfile -t COMPREPLY < <(compgen -W "$_tessellar_bird_commands -h --help --version" -- "$command")
  elif [[ $command == show ]]; then
    COMPREPLY=()
    _tessellar_value "${_tessellar_words[${#_tessellar_words[@]} - 1]}" bird
    compopt -o filenames 2>/dev/null
  elif [[ $command == comment ]]; then
    COMPREPLY=()
    local word=${_tessellar_words[${#_tessellar_words[@]} - 1]}
    [[ $word == -* ]] && mapfile -t COMPREPLY < <(compgen -W --generic -- "$word")
    _tessellar_value "$word" bird
    compopt -o filenames 2>/dev/null
  elif [[ $command == build ]]; then
    _tessellar_complete "$_tessellar_bird_table"
  else
    COMPREPLY=()
  fi
}

_tessellar_share() {
  _tessellar_complete "$_tessellar_share_table" "$(_tessellar_store_serials)"
}

complete -F _tessellar_updater tessellar-updater Updater
complete -F _tessellar_mirror tessellar-mirror update-server
complete -F _tessellar_bird tessellar-bird birdtool
complete -F _tessellar_share tessellar-share
