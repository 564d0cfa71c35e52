# The module models the device library knows by name.
function __tessellar_models
    printf '%s\n' Alder Aspen Beech Birch Cedar Cherry Cypress Elder Elm Fir Hazel Hemlock \
        Juniper Larch Linden Maple Oak
end
