# Serial numbers separated by commas, or all (every module found).
function __tessellar_serial_list
    set -l token (commandline -ct)
    set -l head (string match -r -- '^.*,' $token)
    for serial in (__tessellar_store_serials)
        echo "$head$serial"
    end
    test -z "$head"; and printf 'all\tEvery module found\n'
end
