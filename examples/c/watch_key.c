/*
 * watch_key - a small C host of the second entry table: watches a key and prints each change.
 *
 *   watch_key DIRECTORY KEY [SECTION [COUNT]]
 *
 * DIRECTORY is the configuration directory, KEY a key path ("" for the whole section),
 * SECTION 0 (personal, the default) or 1 (shared). Prints one line a change, "added KEY =
 * VALUE", "changed KEY = VALUE" or "removed KEY" (a key without a value shows no " = "), and
 * ends after COUNT changes when COUNT is given, else on SIGINT or SIGTERM.
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "vemra_config.h"

static volatile sig_atomic_t stopping = 0;

static void stop(int signal) {
    (void)signal;
    stopping = 1;
}

/* Failures arrive here with the status; the context is the program's name. */
static void report(void* context, ConfigStatus status, const char* message) {
    fprintf(stderr, "%s: %s: %s\n", (const char*)context, Vemra_Config_Module_V2.statusName(status),
            message);
}

static void print(const ConfigKeyChange* change) {
    static const char* const kinds[] = {"?", "added", "changed", "removed"};
    const int kind =
        change->change >= CFG_KEY_ADDED && change->change <= CFG_KEY_REMOVED ? change->change : 0;
    if (change->text != NULL) {
        printf("%s %s = %s\n", kinds[kind], change->path, change->text);
    } else {
        printf("%s %s\n", kinds[kind], change->path);
    }
    fflush(stdout);
}

int main(int argc, char** argv) {
    const VemraConfigModuleV2* table = &Vemra_Config_Module_V2;
    ConfigModuleHandle module = NULL;
    ConfigWatchHandle watch = NULL;
    ConfigKey key = {0, NULL, NULL, 0, NULL, NoValue};
    long remaining = -1;
    int descriptor = -1;
    int result = 0;
    struct sigaction action;

    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s DIRECTORY KEY [SECTION [COUNT]]\n", argv[0]);
        return 2;
    }
    key.path = argv[2];
    key.section = argc > 3 ? (uint32_t)strtoul(argv[3], NULL, 10) : 0;
    remaining = argc > 4 ? strtol(argv[4], NULL, 10) : -1;

    action.sa_handler = stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    if (table->createWithContext(argv[1], report, argv[0], &module) != CFG_OK) {
        fprintf(stderr, "%s: cannot use the directory %s\n", argv[0], argv[1]);
        return 1;
    }
    if (table->openWatch(module, &key, &watch) != CFG_OK ||
        table->watchDescriptor(watch, &descriptor) != CFG_OK) {
        table->destroy(module);
        return 1;
    }
    /* The watch keeps working without its module; this host needs nothing else of it. */
    table->destroy(module);
    printf("watching %s\n", key.path[0] != '\0' ? key.path : "the whole section");
    fflush(stdout);

    while (!stopping && remaining != 0) {
        struct pollfd ready = {descriptor, POLLIN, 0};
        ConfigKeyChange change;
        ConfigStatus status;
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("poll");
            result = 1;
            break;
        }
        /* Drain what is there: each change once, never blocking. */
        while (remaining != 0 && (status = table->nextChange(watch, &change)) == CFG_OK) {
            print(&change);
            table->freeChange(watch, &change);
            if (remaining > 0) {
                --remaining;
            }
        }
    }
    table->closeWatch(watch);
    return result;
}
