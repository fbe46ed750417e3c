# bash completion for quillon-convert                      -*- shell-script -*-
# bash-completion loads it the first time the command is completed.

_quillon_convert()
{
    local cur prev words cword split
    # "4:2:0" is one word, not three, and --sampling=4:2:0 is the option and its value.
    _init_completion -s -n : || return

    case $prev in
        -o | --output | -*([qrnhV])o)
            _filedir -d
            return
            ;;
        --sampling)
            COMPREPLY=($(compgen -W '4:2:0 4:2:2 4:4:4' -- "$cur"))
            __ltrim_colon_completions "$cur"
            return
            ;;
        --quality | -j | --jobs | -*([qrnhV])j)
            # A number of the user's choosing.
            return
            ;;
    esac
    # Only the options above take a value.
    $split && return

    local i ended=false watch=false
    for ((i = 1; i < cword; i++)); do
        [[ ${words[i]} == -- ]] && ended=true
        [[ ${words[i]} == --watch && $ended == false ]] && watch=true
    done
    if ! $ended && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--output --recursive --quality --optimize --progressive
            --sampling --grayscale --greyscale --keep-metadata --jobs --skip-existing
            --keep-date --dry-run --json --watch --quiet --help --version --' -- "$cur"))
        return
    fi
    # A PATH: a BMP file, or a folder of them; a folder to watch.
    if $watch; then
        _filedir -d
    else
        _filedir '[bB][mM][pP]'  # .bmp in any letter case
    fi
} &&
    complete -F _quillon_convert quillon-convert

# ex: filetype=sh
