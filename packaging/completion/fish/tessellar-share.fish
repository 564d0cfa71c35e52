# fish completion for tessellar-share: one line per option (and in the bash and zsh completions).
# The serial number to share comes from the local store: completing never sends a discovery
# request, as --list would.
set -l c tessellar-share
complete -c $c -f

complete -c $c -a '(__tessellar_store_serials)' -d 'Serial number of the module to share'
complete -c $c -s t -x -a 'USB TCPIP' -d 'How the module is reached'
complete -c $c -s s -x -a '(__tessellar_serial_ports)' -d 'Serial port of the module'
complete -c $c -l interface -x -d 'Serve on the interface with this IPv4 address'
complete -c $c -l list -d 'List the shared links that can be found'
complete -c $c -s h -l help -d 'Show the usage'
complete -c $c -l version -d 'Print the name and version'
