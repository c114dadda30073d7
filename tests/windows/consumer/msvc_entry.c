/* SPDX-License-Identifier: MIT */
/* The least start-up a program linked by Visual Studio's kind of linker
 * (lld-link) needs from the Universal C Runtime, for check_flavour.sh,
 * which has no Visual Studio runtime library to link: the arguments and
 * the environment made, main run, and its status the process's. */
int main(int argc, char **argv);
int *__cdecl __p___argc(void);
char ***__cdecl __p___argv(void);
int __cdecl _configure_narrow_argv(int mode);
int __cdecl _initialize_narrow_environment(void);
__declspec(noreturn) void __cdecl exit(int status);

/* GCC's main calls __main for the constructors, of which there are none. */
void __main(void) {}

void mainCRTStartup(void)
{
    _configure_narrow_argv(1); /* the arguments, unexpanded */
    _initialize_narrow_environment();
    exit(main(*__p___argc(), *__p___argv()));
}
