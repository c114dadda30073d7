// SPDX-License-Identifier: MIT
// entry_point.cpp - the arguments are the bytes the system passed.
#include "entry_point.h"

int main(int argc, char **argv)
{
    return kwi_tool::kwi_main(argc, argv);
}
