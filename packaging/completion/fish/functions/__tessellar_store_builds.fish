# Builds stored for the device of -d (the first serial number when there are several).
function __tessellar_store_builds
    set -l serial
    set -l words (commandline -opc)
    for i in (seq 2 (count $words))
        switch $words[$i]
            case -d
                set serial $words[(math $i + 1)]
            case '-d=*'
                set serial (string replace -- -d= '' $words[$i])
        end
    end
    set serial (string replace -r ',.*' '' -- $serial | string replace -r '^0[xX]' '')
    string match -qr '^[0-9A-Fa-f]{1,8}$' -- $serial; or return
    set serial (printf '%08X' 0x$serial)
    set -l base (__tessellar_store_base)
    for file in $base/updater/$serial/*.bird
        string match -r -- '(?<=/)[0-9]+(?=\.bird$)' $file
    end
end
