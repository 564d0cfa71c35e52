# fish completion for tessellar-share: one line per option (and in the bash and zsh completions).
# The serial number to share comes from the local store: completing never sends a discovery
# request, as --list would.
set -l c tessellar-share
complete -c $c -f

complete -c $c -a '(__tessellar_store_serials)' -d 'Serial number of the module to share'
complete -c $c -s d -x -a '(__tessellar_store_serials)' -d 'Serial number of the module to share'
complete -c $c -s t -x -a 'USB TCPIP' -d 'How the module is reached'
complete -c $c -s s -x -a '(__tessellar_serial_ports)' -d 'Serial port of the module'
complete -c $c -l group -x -a '(__fish_complete_groups)' -d 'Let the members of this group use the share too'
complete -c $c -l interface -x -d 'Serve on the interface with this IPv4 address'
complete -c $c -l no-auth -d 'Let anyone who reaches the share use it'
complete -c $c -l port -x -d 'Serve on this TCP port'
complete -c $c -l keys -x -a '(__fish_complete_directories)' -d 'The key directory'
complete -c $c -l list -d 'List the shared links that can be found'
complete -c $c -l verbose -d "With --list: each share's clients and requests"
complete -c $c -l status -d "The clients and requests of this host's shares"
complete -c $c -l keygen -d "Make this user's key pairs"
complete -c $c -s h -l help -d 'Show the usage'
complete -c $c -l version -d 'Print the name and version'
