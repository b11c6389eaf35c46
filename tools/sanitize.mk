# Compiler settings of the sanitizer build (`make sanitize`), read by
# R CMD INSTALL through R_MAKEVARS_USER: AddressSanitizer and
# UndefinedBehaviorSanitizer with gcc's runtimes.
SAN = -fsanitize=address,undefined -fno-omit-frame-pointer
CC = gcc $(SAN)
CXX = g++ -std=gnu++14 $(SAN)
CFLAGS = -g -O1
CXXFLAGS = -g -O1
