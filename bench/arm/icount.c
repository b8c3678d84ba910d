/* Counts the guest instructions a program runs under qemu-user (a TCG plugin
 * for the plugin API of QEMU 7.2, version 1, as Debian 12's qemu-user has).
 * Every translated block adds its instruction count inline when it runs.
 * The running total goes to out=PATH every every=MS milliseconds (default
 * 50) and at a normal exit: the harness reads it before and after the work it
 * counts, while the program runs (qemu 7.2 calls no plugin at exit when the
 * guest is killed by a signal). The add is not atomic; zof does its work on
 * one thread.
 *
 *   gcc -shared -fPIC -O2 -fvisibility=hidden -o icount.so icount.c -lpthread
 *   qemu-arm -cpu max -plugin ./icount.so,out=/tmp/count ./program */
#include "plugin.h"

static volatile uint64_t executed;

static void write_figures(FILE *f) { fprintf(f, "%llu\n", (unsigned long long)executed); }

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, (void *)&executed,
                                             qemu_plugin_tb_n_insns(tb));
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    (void)info;
    return install_plugin(id, argc, argv, "icount", 50);
}
