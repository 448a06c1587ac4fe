/* The window's icon (a PNG), embedded as read-only data; the build passes its folder to
   the assembler (-I). */
  .section .rodata
  .balign 16
  .global vokari_icon_png
  .global vokari_icon_png_end
vokari_icon_png:
  .incbin "vokari_256.png"
vokari_icon_png_end:
  .section .note.GNU-stack,"",@progbits
