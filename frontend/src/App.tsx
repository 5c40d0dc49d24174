import { useThemeUpkeep } from './theme/upkeep'

// Placeholder root until the sign-in and tracking screens exist: it already
// runs the theme upkeep, so the palette and the server theme are live.
export function App() {
  useThemeUpkeep()
  return (
    <main className="flex h-screen items-center justify-center bg-background text-foreground">
      <h1 className="text-lg font-semibold">Brenzotrak Agent</h1>
    </main>
  )
}
