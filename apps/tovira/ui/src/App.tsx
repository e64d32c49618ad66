export function App() {
  return <main>Tovira</main>;
}
