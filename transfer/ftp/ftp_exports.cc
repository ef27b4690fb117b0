// The FTP test library's exported interface.
