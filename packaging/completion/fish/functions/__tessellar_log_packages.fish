# tessellar-updater's debug log packages (-X), as its extended help lists them.
function __tessellar_log_packages
    printf '%s\t%s\n' \
        0x00000001 DEBUG_Updater 0x00000002 DEBUG_History 0x00000004 DEBUG_Attributes \
        0x00000008 DEBUG_BirdFile 0x00000010 DEBUG_Network 0x00000020 DEBUG_ServerComm \
        0x00000100 DEBUG_Network 0x00000200 DEBUG_Network_SR 0x00000400 DEBUG_Network_FIRM \
        0x00001000 DEBUG_NXPSerial 0x00002000 DEBUG_NXPSerial_E 0x00004000 DEBUG_NXPSerial_SR \
        0x00010000 DEBUG_APP 0x10000000 DEBUG_iMXSerial
end
