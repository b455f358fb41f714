; No-emulation El Torito image: four 512-byte sectors loaded at 07C0:0000.
%include "marker.inc"
        MARKER_BOOT 'BOOT-MARKER-OK no-emul'
        times 2048 - ($ - $$) db 0
