# cmake -DIN=file -DOUT=file [-DHEAD=file] -P crlf-text.cmake: copies a text
# file with Windows line ends (CR LF), as the workstation's editor expects
# them; HEAD, when given, comes first.
file(READ ${IN} text)
if(HEAD)
  file(READ ${HEAD} head)
  string(PREPEND text "${head}")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
