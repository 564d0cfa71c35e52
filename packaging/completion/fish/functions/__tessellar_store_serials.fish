# Serial numbers of the devices in the local store: <base>/updater/XXXXXXXX/.
function __tessellar_store_serials
    set -l base (__tessellar_store_base)
    for dir in $base/updater/*/
        string match -r -- '(?<=/)[0-9A-F]{8}(?=/$)' $dir
    end
end
