# ADDRESS:FILE: the address is not guessed, the file after the colon is completed.
function __tessellar_address_file
    set -l token (commandline -ct)
    string match -q -- '*:*' $token; or return
    set -l head (string replace -r -- ':.*' ':' $token)
    for file in (__fish_complete_path (string replace -r -- '^[^:]*:' '' $token))
        echo $head$file
    end
end
