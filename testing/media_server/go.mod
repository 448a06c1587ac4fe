module vokari/media_server

go 1.19
