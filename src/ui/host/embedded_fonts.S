/* The program's fonts, embedded as read-only data; the build passes their folder to the
   assembler (-I). */
  .section .rodata
  .balign 16
  .global vokari_font_regular
  .global vokari_font_regular_end
vokari_font_regular:
  .incbin "IBMPlexSans_400Regular.ttf"
vokari_font_regular_end:
  .balign 16
  .global vokari_font_medium
  .global vokari_font_medium_end
vokari_font_medium:
  .incbin "IBMPlexSans_500Medium.ttf"
vokari_font_medium_end:
  .balign 16
  .global vokari_font_semi
  .global vokari_font_semi_end
vokari_font_semi:
  .incbin "IBMPlexSans_600SemiBold.ttf"
vokari_font_semi_end:
  .balign 16
  .global vokari_font_plex
  .global vokari_font_plex_end
vokari_font_plex:
  .incbin "IBMPlexMono_500Medium.ttf"
vokari_font_plex_end:
  .section .note.GNU-stack,"",@progbits
