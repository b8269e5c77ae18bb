# cmake -DIN=file -DOUT=file -P crlf-text.cmake: copies a text file with
# Windows line ends (CR LF), for a workstation whose editor expects them.
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
