# fish completion for quillon-convert

complete -c quillon-convert -s o -l output -x -a '(__fish_complete_directories)' -d 'Write the JPEG files under DIR'
complete -c quillon-convert -s r -l recursive -d 'Convert the BMP files of subfolders too'
complete -c quillon-convert -l quality -x -d 'JPEG quality from 1 to 100 (default 70)'
complete -c quillon-convert -l optimize -d 'Optimal Huffman tables'
complete -c quillon-convert -l progressive -d 'Progressive JPEG'
complete -c quillon-convert -l sampling -x -a '4:2:0 4:2:2 4:4:4' -d 'Chroma sampling'
complete -c quillon-convert -l grayscale -d 'A greyscale JPEG file'
complete -c quillon-convert -l greyscale -d 'A greyscale JPEG file'
complete -c quillon-convert -l keep-metadata -d 'Keep the ICC profile and the resolution'
complete -c quillon-convert -s j -l jobs -x -d 'Convert N files at a time'
complete -c quillon-convert -l skip-existing -d 'Leave JPEG files that already exist'
complete -c quillon-convert -l keep-date -d "Give each JPEG file its BMP file's time"
complete -c quillon-convert -s n -l dry-run -d 'Print what would be converted, write nothing'
complete -c quillon-convert -l json -d 'One JSON object a file on standard output'
complete -c quillon-convert -l watch -d 'Convert each BMP file written into the folders'
complete -c quillon-convert -s q -l quiet -d 'No progress line and no summary'
complete -c quillon-convert -s h -l help -d 'Show the help and exit'
complete -c quillon-convert -s V -l version -d 'Show the version and exit'

# A PATH: a BMP file in any letter case, or a folder; only folders to watch.
function __quillon_convert_paths
    set -l token (commandline -ct)
    set -l watch (contains -- --watch (commandline -opc); and echo yes)
    for path in $token*
        if test -d $path
            echo $path/
        else if test -z "$watch"; and string match -qi -- '*.bmp' $path
            echo $path
        end
    end
end
complete -c quillon-convert -f -a '(__quillon_convert_paths)'
