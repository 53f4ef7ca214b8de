# Writes README.txt from README.md with CR LF line ends, for the folder kemto.exe ships in:
#   cmake -DSOURCE=README.md -DTARGET=README.txt -P readme.cmake
file(READ "${SOURCE}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TARGET}" "${text}")
