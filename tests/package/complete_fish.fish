# Prints what fish offers at the end of each line of standard input, as a user pressing Tab there
# gets it: "### LINE", then one word per line (descriptions left out). Completions are found as
# fish finds them, in $XDG_DATA_DIRS/fish/vendor_completions.d and vendor_functions.d.
#   fish complete_fish.fish < QUERY_FILE
while read -l line
    echo "### $line"
    complete -C"$line" | string replace -r '\t.*' ''
end
