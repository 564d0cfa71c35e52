# Bird files (*.bird) and the directories on the way to them.
function __tessellar_bird_files
    __fish_complete_path (commandline -ct) | string match -r -- '^[^\t]*(/|\.bird)(\t.*)?$'
end
