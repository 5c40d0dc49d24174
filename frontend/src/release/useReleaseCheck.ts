import { useEffect, useState } from 'react'
import { checkRelease, RELEASE_CHECK_INTERVAL_MS, type UpdateNotice } from './releaseCheck'

/**
 * The current update notice for `serverUrl`: checked at once, then every six
 * hours. A new address starts over at once; the notice held so far stays
 * until that check changes it, and answers of an earlier address are dropped.
 */
export function useReleaseCheck(serverUrl: string): UpdateNotice | null {
  const [notice, setNotice] = useState<UpdateNotice | null>(null)
  useEffect(() => {
    let live = true
    const run = () => {
      void checkRelease(serverUrl).then((outcome) => {
        if (live && !outcome.keep) setNotice(outcome.notice)
      })
    }
    run()
    const timer = setInterval(run, RELEASE_CHECK_INTERVAL_MS)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [serverUrl])
  return notice
}
