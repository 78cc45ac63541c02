# fish completion for vemra-config: commands, options, section names, and key paths, which the
# tool itself lists from the configuration directory named on the command line.

# The options of the command line so far that choose the directory, the section and the
# library, as the tool takes them ("--dir X" and "--dir=X").
function __vemra_config_where
    set -l words (commandline -opc)
    set -l index 2
    while test $index -le (count $words)
        switch $words[$index]
            case --dir --section --library
                set -l next (math $index + 1)
                if test $next -le (count $words)
                    printf '%s\n' $words[$index] $words[$next]
                end
                set index $next
            case '--dir=*' '--section=*' '--library=*'
                string split -m 1 = -- $words[$index]
        end
        set index (math $index + 1)
    end
end

# Key paths, one level at a time: the children of the part before the last "/", a key with
# keys below it with its "/" (after which fish adds no space).
function __vemra_config_keys
    set -l typed (commandline -ct)
    set -l parent
    if string match -q -- '*/*' $typed
        set parent (string replace -r -- '/[^/]*$' '' $typed)
    end
    set -l prefix ""
    test -n "$parent"; and set prefix "$parent/"
    set -l tool (commandline -opc)[1]
    set -l children
    set -l parents
    for line in ($tool (__vemra_config_where) list -r $parent 2>/dev/null)
        set -l key (string split -m 1 = -- $line)[1]
        set -l below (string sub -s (math (string length -- "$prefix") + 1) -- $key)
        if string match -q -- '*/*' $below
            set -a parents $prefix(string split -m 1 / -- $below)[1]
        else
            set -a children $key
        end
    end
    for key in $children
        if contains -- $key $parents
            printf '%s/\n' $key
        else
            printf '%s\n' $key
        end
    end
end

# Whether the command line so far names no command yet.
function __vemra_config_no_command
    set -l words (commandline -opc)
    set -l index 2
    while test $index -le (count $words)
        switch $words[$index]
            case --dir --section --library --default
                set index (math $index + 1)
            case '-*'
            case '*'
                return 1
        end
        set index (math $index + 1)
    end
    return 0
end

# Whether the command is one of $argv and no KEY has been given to it yet.
function __vemra_config_wants_key
    set -l words (commandline -opc)
    set -l command
    set -l arguments 0
    set -l index 2
    while test $index -le (count $words)
        switch $words[$index]
            case --dir --section --library --default
                set index (math $index + 1)
            case '-*'
            case '*'
                if test -z "$command"
                    set command $words[$index]
                else
                    set arguments (math $arguments + 1)
                end
        end
        set index (math $index + 1)
    end
    contains -- "$command" $argv; and test $arguments -eq 0
end

complete -c vemra-config -f
complete -c vemra-config -n __vemra_config_no_command -a 'init get set delete reset query list tree dump load edit watch help'
complete -c vemra-config -l dir -r -a '(__fish_complete_directories)' -d 'The configuration directory'
complete -c vemra-config -l section -x -a 'personal shared both' -d 'The section'
complete -c vemra-config -l library -r -F -d 'The library to load'
complete -c vemra-config -s v -l verbose -d "Also print the library's report"
complete -c vemra-config -l version -d 'Print the versions'
complete -c vemra-config -l help -d 'Print the help'
complete -c vemra-config -n '__vemra_config_wants_key get set delete reset query list tree dump edit watch' -a '(__vemra_config_keys)'
complete -c vemra-config -n '__vemra_config_wants_key load' -F
complete -c vemra-config -n '__vemra_config_wants_key help' -a 'init get set delete reset query list tree dump load edit watch help'
complete -c vemra-config -n '__fish_seen_subcommand_from get set' -l int -d 'As a 32-bit integer'
complete -c vemra-config -n '__fish_seen_subcommand_from get set' -l text -d 'As text'
complete -c vemra-config -n '__fish_seen_subcommand_from get' -l default -x -d 'Printed when KEY does not exist'
complete -c vemra-config -n '__fish_seen_subcommand_from get list tree watch' -l json -d 'Print JSON'
complete -c vemra-config -n '__fish_seen_subcommand_from get list' -l show-origin -d 'The file each key lives in'
complete -c vemra-config -n '__fish_seen_subcommand_from set' -l no-value -d 'Create KEY without a value'
complete -c vemra-config -n '__fish_seen_subcommand_from query' -s q -l quiet -d 'Print nothing'
complete -c vemra-config -n '__fish_seen_subcommand_from list tree' -l flat -d 'KEY=VALUE lines'
complete -c vemra-config -n '__fish_seen_subcommand_from list' -s r -l recursive -d 'Every key below KEY'
complete -c vemra-config -n '__fish_seen_subcommand_from list tree' -s z -l null -d 'End each record with NUL'
complete -c vemra-config -n '__fish_seen_subcommand_from load' -l replace -d 'Delete what the dump does not hold'
complete -c vemra-config -n '__fish_seen_subcommand_from load' -s n -l dry-run -d 'Print what would change'
complete -c vemra-config -n '__fish_seen_subcommand_from reset' -s y -l yes -d 'Delete without asking'
