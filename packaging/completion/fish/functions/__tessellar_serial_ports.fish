# Serial ports present on this machine.
function __tessellar_serial_ports
    for port in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/*
        test -e $port; and echo $port
    end
end
