# fish completion for tessellar-bird: its commands, then one line per option of build (and in the
# bash and zsh completions).
set -l c tessellar-bird
set -l build '__fish_seen_subcommand_from build'
complete -c $c -f

complete -c $c -n __fish_use_subcommand -a build -d 'Write a bird file'
complete -c $c -n __fish_use_subcommand -a show -d 'Show what a bird file holds'
complete -c $c -n __fish_use_subcommand -a comment -d 'Print the trusted comment to sign a bird file with'
complete -c $c -n __fish_use_subcommand -a help -d 'Show the usage'
complete -c $c -n __fish_use_subcommand -s h -l help -d 'Show the usage'
complete -c $c -n __fish_use_subcommand -l version -d 'Print the name and version'
complete -c $c -n '__fish_seen_subcommand_from show' -a '(__tessellar_bird_files)'
complete -c $c -n '__fish_seen_subcommand_from comment' -a '(__tessellar_bird_files)'
complete -c $c -n '__fish_seen_subcommand_from comment' -l generic -d 'An image for any device of its model'

complete -c $c -n $build -s o -l output -r -F -d 'The bird file to write'
complete -c $c -n $build -l build -x -d 'Descriptor build number'
complete -c $c -n $build -l version -x -d 'Descriptor version text'
complete -c $c -n $build -l serial -x -a '(__tessellar_store_serials)' -d 'Descriptor serial number'
complete -c $c -n $build -l model -x -a '(__tessellar_models)' -d 'Descriptor model name'
complete -c $c -n $build -l no-descriptor -d 'Write no descriptor block'
complete -c $c -n $build -l loader -x -a '(__tessellar_address_file)' -d 'A loader block: ADDR:FILE'
complete -c $c -n $build -l firmware -x -a '(__tessellar_address_file)' -d 'A firmware block: ADDR:FILE'
complete -c $c -n $build -l block -x -a '(__tessellar_address_file)' -d 'A block of any type: TYPE:FILE'
complete -c $c -n $build -l flags -x -a '0 1 2 3 4 5 6 7' -d 'Flags of the block given just before'
complete -c $c -n $build -l serial-offsets -x -d 'Addresses of the serial-number word and text'
complete -c $c -n $build -l scramble -x -d 'Scramble with an LPC part fingerprint (W0,W1,W2,W3)'
complete -c $c -n $build -l start -x -d 'Start address of the recovery loader'
complete -c $c -n $build -l container-only -d 'Write the inflated block container alone'
complete -c $c -n $build -l keep-blocks -x -d 'Write a damaged file with only the first N blocks, for tests'
