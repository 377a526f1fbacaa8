# bash completion for velk-update-cli
_velk_update_cli()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --resources)
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        --image | --log)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        --midi-api)
            mapfile -t COMPREPLY < <(compgen -W 'alsa jack' -- "$cur")
            return ;;
        --device)
            # The supported devices connected now, as --list finds them.
            local model models=()
            while IFS= read -r model; do
                [[ $model == "$cur"* ]] && models+=("$(printf '%q' "$model")")
            done < <("${COMP_WORDS[0]}" --list --json 2>/dev/null |
                     sed -n 's/^{"direction":"destination","model":"\([^"]*\)",.*"supported":true.*/\1/p')
            COMPREPLY=("${models[@]}")
            return ;;
        --simulate | --image-version | --wait)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--help --version --list --device --image
            --image-version --allow-older --yes --wait --json --log --verbose --quiet
            --resources --midi-api --simulate' -- "$cur")
    fi
}
complete -F _velk_update_cli velk-update-cli
