; 1.44 MB floppy image for floppy emulation: a signed boot sector, then zeros.
%include "marker.inc"
        MARKER_BOOT 'BOOT-MARKER-OK floppy'
        times 510 - ($ - $$) db 0
        dw 0xAA55
        times 80 * 2 * 18 * 512 - ($ - $$) db 0
