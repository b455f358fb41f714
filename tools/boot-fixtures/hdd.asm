; 1 MiB hard-disk image for hard-disk emulation: 16 cylinders, 4 heads,
; 32 sectors a track.  Its MBR holds one active partition of type 0x83 from
; CHS 0/1/1 (LBA 32) to the last sector; firmware takes the emulated
; geometry from the partition's end.
%include "marker.inc"
        MARKER_BOOT 'BOOT-MARKER-OK hdd'
%define C 16
%define H 4
%define S 32
        times 0x1BE - ($ - $$) db 0
        db 0x80                                 ; active
        db 1, 1, 0                              ; start: head 1, sector 1, cylinder 0
        db 0x83
        db H - 1, S | (((C - 1) >> 2) & 0xC0), (C - 1) & 0xFF   ; end CHS
        dd S                                    ; first sector
        dd C * H * S - S                        ; sectors
        times 0x1FE - ($ - $$) db 0
        dw 0xAA55
        times C * H * S * 512 - ($ - $$) db 0
