# The local store's base directory for the command line being completed: the -i value, else
# ~/.morvane (tessellar-updater's default).
function __tessellar_store_base
    set -l base
    set -l words (commandline -opc)
    for i in (seq 2 (count $words))
        switch $words[$i]
            case -i
                set base $words[(math $i + 1)]
            case '-i=*'
                set base (string replace -- -i= '' $words[$i])
        end
    end
    test -n "$base"; or set base ~/.morvane
    string replace -r '^~' $HOME -- $base
end
