; A UEFI application (PE32+, x86-64) for \EFI\BOOT\BOOTX64.EFI: it sends
; "BOOT-MARKER-OK uefi" CR LF to COM1 and to port 0xE9, then halts.  One
; section, no relocations needed (the code addresses its text relative to
; itself), so the firmware may load it anywhere.
        bits 64
        default rel
%define UART 0x3F8
%define FILE_ALIGN 0x200
%define SECTION_RVA 0x1000

        db 'MZ'
        times 0x3C - ($ - $$) db 0
        dd pe_header
pe_header:
        db 'PE', 0, 0
        dw 0x8664                       ; x86-64
        dw 1                            ; sections
        dd 0, 0, 0                      ; time stamp, symbols
        dw optional_end - optional      ; optional header size
        dw 0x0022                       ; executable, large addresses
optional:
        dw 0x20B                        ; PE32+
        db 0, 0
        dd FILE_ALIGN                   ; size of code
        dd 0, 0
        dd SECTION_RVA                  ; entry point
        dd SECTION_RVA                  ; base of code
        dq 0x10000000                   ; preferred base
        dd 0x1000, FILE_ALIGN           ; section and file alignment
        dw 0, 0, 0, 0, 0, 0
        dd 0
        dd SECTION_RVA + 0x1000         ; image size
        dd FILE_ALIGN                   ; header size
        dd 0
        dw 10                           ; EFI application
        dw 0
        dq 0x10000, 0x1000, 0x10000, 0x1000
        dd 0
        dd 16                           ; data directories, all empty
        times 16 dq 0
optional_end:
        db '.text', 0, 0, 0
        dd 0x1000, SECTION_RVA          ; virtual size and address
        dd FILE_ALIGN, FILE_ALIGN       ; raw size and offset
        dd 0, 0
        dw 0, 0
        dd 0x60000020                   ; code, executable, readable
        times FILE_ALIGN - ($ - $$) db 0

code:   cli
        mov dx, UART + 1
        xor al, al
        out dx, al
        mov dx, UART + 3
        mov al, 0x80
        out dx, al
        mov dx, UART
        mov al, 1
        out dx, al
        mov dx, UART + 1
        xor al, al
        out dx, al
        mov dx, UART + 3
        mov al, 0x03
        out dx, al
        lea rsi, [text]
.char:  lodsb
        test al, al
        jz .stop
        mov bl, al
        mov dx, UART + 5
        mov ecx, 0x100000
.room:  in al, dx
        test al, 0x20
        jnz .send
        loop .room
.send:  mov al, bl
        mov dx, UART
        out dx, al
        out 0xE9, al
        jmp .char
.stop:  hlt
        jmp .stop
text:   db 'BOOT-MARKER-OK uefi', 13, 10, 0
        times 2 * FILE_ALIGN - ($ - $$) db 0
